#include "codec/adaptive_model.h"
