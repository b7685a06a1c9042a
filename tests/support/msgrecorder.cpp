#include "support/msgrecorder.h"
