// Precompiled header for every translation unit that uses DuckDB's C++ API.
#pragma once
#include "duckdb.hpp"
