#pragma once
// A message base that records what the program asks of it, so that frame
// and receipt tests check the calls instead of one back end's bytes.
