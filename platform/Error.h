#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "URL.h"

// The user-info key under which an error carries the file an export or a dump was going to write.
inline constexpr const char* TRProtocolTargetURL = "TRProtocolTargetURL";

class Error;

// Called with the index of the recovery option the user chose; answers whether recovery succeeded.
using RecoveryAttempter = std::function<bool(const Error&, std::size_t optionIndex)>;

struct ErrorUserInfo {
    std::optional<std::string> localizedDescription;
    std::optional<std::string> localizedFailureReason;
    std::optional<std::string> localizedRecoverySuggestion;
    std::vector<std::string> localizedRecoveryOptions;
    RecoveryAttempter recoveryAttempter;
    std::shared_ptr<const Error> underlyingError;
    std::optional<URL> targetURL;  // TRProtocolTargetURL
};

// An error object: a domain, an integer code and user info. Errors of different subsystems are
// told apart by domain alone.
class Error {
public:
    Error() = default;
    Error(std::string domain, long code, ErrorUserInfo userInfo = {});
    Error(std::string domain, long code, std::string localizedDescription);

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    const ErrorUserInfo& userInfo() const { return userInfo_; }

    // The description, or a generic text naming domain and code when none was given.
    std::string localizedDescription() const;

    // A copy with the given entries added; an entry that is set in `added` replaces the old one.
    Error errorByAddingUserInfo(const ErrorUserInfo& added) const;

    bool operator==(const Error& other) const {
        return domain_ == other.domain_ && code_ == other.code_ &&
               userInfo_.localizedDescription == other.userInfo_.localizedDescription;
    }

private:
    std::string domain_;
    long code_ = 0;
    ErrorUserInfo userInfo_;
};

// Fills an error out-parameter only when the caller passed one.
inline void setError(Error* out, Error error) {
    if (out) *out = std::move(error);
}
