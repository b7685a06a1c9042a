#pragma once
// Start-up checks of the configuration.
