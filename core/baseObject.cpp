#include "core/baseObject.h"
