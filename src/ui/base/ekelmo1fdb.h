// The error raised by the program window's own checks and by its views.
#pragma once

#include "errors.h"

#include <string>

namespace kelmo {

class EKelmo1Fdb : public EKelmoError {
public:
    explicit EKelmo1Fdb(const std::string& message) : EKelmoError(message) {}
};

} // namespace kelmo
