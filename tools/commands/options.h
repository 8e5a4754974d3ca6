// A command's options as plain declarations. zan-sim's main file hands them to the command-line
// parser, so the parser is compiled there only and a command's file stays free of it.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zan::tools {

// "" for a value that may be used, else the one-line reason it may not.
using OptionCheck = std::function<std::string(const std::string& value)>;

class Option {
  public:
    // What the option sets: one value, every value of a repeated option, or a flag.
    using Target = std::variant<std::string*, std::vector<std::string>*, bool*>;

    // names: "--trace-dir" or "--trace-dir,--trace" (the first is the one the help shows).
    Option(std::string names, std::string help, Target target)
        : names_(std::move(names)), help_(std::move(help)), target_(target) {}

    // The value's form in the help, e.g. "DIR".
    Option& typeName(std::string name) {
        type_name_ = std::move(name);
        return *this;
    }
    // Refused with the check's reason; each value of a repeated option is checked.
    Option& check(OptionCheck check) {
        checks_.push_back(std::move(check));
        return *this;
    }
    // The help shows the value the option has before the command line is read.
    Option& showDefault() {
        shows_default_ = true;
        return *this;
    }

    const std::string& names() const { return names_; }
    const std::string& help() const { return help_; }
    const Target& target() const { return target_; }
    const std::string& typeName() const { return type_name_; }
    const std::vector<OptionCheck>& checks() const { return checks_; }
    bool showsDefault() const { return shows_default_; }

  private:
    std::string names_;
    std::string help_;
    Target target_;
    std::string type_name_;
    std::vector<OptionCheck> checks_;
    bool shows_default_ = false;
};

// The options of one command, in the order its help lists them. The values they set are the
// command's members, written while the command line is parsed.
class OptionSet {
  public:
    Option& text(std::string names, std::string& value, std::string help) {
        return options_.emplace_back(std::move(names), std::move(help), &value);
    }
    // Given once per value: "--line A --line B".
    Option& list(std::string names, std::vector<std::string>& values, std::string help) {
        return options_.emplace_back(std::move(names), std::move(help), &values);
    }
    Option& flag(std::string names, bool& value, std::string help) {
        return options_.emplace_back(std::move(names), std::move(help), &value);
    }
    // A deque: an Option stays where it is while later ones are declared.
    const std::deque<Option>& options() const { return options_; }

  private:
    std::deque<Option> options_;
};

}  // namespace zan::tools
