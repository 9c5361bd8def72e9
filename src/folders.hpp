#pragma once
// (module under construction)
#include "db.hpp"
