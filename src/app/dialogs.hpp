// Modal dialogs that stand alone: the first-run welcome and the one-line
// text prompt.
#pragma once

#include <optional>
#include <string>

class QWidget;

namespace tindrell::app {

enum class welcomeChoice;

// The first-run choice, shown without an owner window. Closing it any other
// way than its buttons means quit.
welcomeChoice askWelcome();

// A one-line input: the text with ok only when "Save" accepted it.
std::optional<std::string> textPromptOwnedBy(QWidget* owner, const std::string& title, const std::string& prompt,
                                             const std::string& initial);

// The tooltip of every control whose feature is not in this version.
inline constexpr const char* kLaterVersion = "Coming in a later version.";

}  // namespace tindrell::app
