#include "ui/MainClient.h"
