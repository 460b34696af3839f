/*
 * Builds errors from a domain, a code and user info, falls back to a generic description when none
 * is set, and makes copies in which each user-info entry set in the added info overrides the old
 * one.
 */
#include "Error.h"

#include <utility>

Error::Error(std::string domain, long code, ErrorUserInfo userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

// This form sets only the description and leaves every other user-info entry empty.
Error::Error(std::string domain, long code, std::string localizedDescription)
    : domain_(std::move(domain)), code_(code) {
    userInfo_.localizedDescription = std::move(localizedDescription);
}

std::string Error::localizedDescription() const {
    if (userInfo_.localizedDescription) return *userInfo_.localizedDescription;
    // Example: domain "X" and code 7 with no description give "The operation couldn't be
    // completed. (X error 7.)".
    return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) +
           ".)";
}

Error Error::errorByAddingUserInfo(const ErrorUserInfo& added) const {
    // All changes go to the copy, so the error it was called on keeps its user info.
    Error copy = *this;
    ErrorUserInfo& info = copy.userInfo_;
    if (added.localizedDescription) info.localizedDescription = added.localizedDescription;
    if (added.localizedFailureReason) info.localizedFailureReason = added.localizedFailureReason;
    if (added.localizedRecoverySuggestion)
        info.localizedRecoverySuggestion = added.localizedRecoverySuggestion;
    // An empty option list counts as unset, so it never clears the existing options, just as unset
    // optionals and empty pointers never clear old entries.
    if (!added.localizedRecoveryOptions.empty())
        info.localizedRecoveryOptions = added.localizedRecoveryOptions;
    if (added.recoveryAttempter) info.recoveryAttempter = added.recoveryAttempter;
    if (added.underlyingError) info.underlyingError = added.underlyingError;
    if (added.targetURL) info.targetURL = added.targetURL;
    return copy;
}
