// Start-up checks of the configuration.
#include "app/cfgcheck.h"
