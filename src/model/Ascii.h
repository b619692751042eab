#pragma once
// The ASCII helpers live in the platform layer (platform/Ascii.h) so that it can use them too.

#include "platform/Ascii.h"
