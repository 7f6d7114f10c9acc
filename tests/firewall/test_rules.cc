#include "firewall_test.h"
