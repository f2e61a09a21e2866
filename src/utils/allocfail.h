// The exit taken when an allocation fails.
#pragma once

// Reports the failed allocation of size bytes and exits with status -1.
[[noreturn]] void malloc_died(int size);
