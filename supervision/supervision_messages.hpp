// The messages that supervision writes itself. They are the launcher's
// messages like every other and come in with messages.hpp; they live here
// so that supervision needs nothing of launcher/.
#pragma once

// report_error label (standard error, followed by ": <system text>").
inline constexpr const char LABEL_WAITPID[] = "waitpid";
