// Sets or clears an environment key for the life of the object.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// Holds the key's earlier state so that nested guards unwind correctly when destroyed in reverse
// order.
class EnvGuard {
public:
    EnvGuard(const char *key, const char *value) : key_(key)
    {
        // Copied into a string, since the setenv or unsetenv below may invalidate the pointer from
        // getenv.
        if (const char *old = std::getenv(key))
            old_ = old;
        if (value)
            setenv(key, value, 1);
        else
            unsetenv(key);
    }
    ~EnvGuard()
    {
        // An empty optional means the key was unset before; a key set to empty text is restored as
        // set.
        if (old_)
            setenv(key_.c_str(), old_->c_str(), 1);
        else
            unsetenv(key_.c_str());
    }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

private:
    std::string key_;
    std::optional<std::string> old_;
};
