#include "sip/stack/XPEndPoint.h"

#include <gtest/gtest.h>
