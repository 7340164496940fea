// Exceptions the client layer throws, with rclcpp's class names.
#pragma once

#include <stdexcept>
#include <string>

namespace rclcpp::exceptions
{

// Gives each kind of client layer failure its own type, so that callers can tell them apart by
// catch clause. The argument and name errors derive from std::invalid_argument, the others from
// std::runtime_error, so a handler for one standard base does not see the other family. Name
// errors keep the parts of their message for callers to read back, while the rest carry only the
// finished text. Most types here take that text whole from the thrower; a few build it from a
// parameter name.
class RCLError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

class RCLInvalidArgument : public std::invalid_argument
{
public:
  using std::invalid_argument::invalid_argument;
};

// A node, namespace, topic or service name that ROS does not accept.
class NameValidationError : public std::invalid_argument
{
public:
  // Only the pointer `name_type` is kept, so its text must outlive the exception and its copies;
  // the derived classes pass string literals. The name and message are copied.
  NameValidationError(
    const char * name_type, const std::string & name, const std::string & message, size_t index)
  : std::invalid_argument(format(name_type, name, message, index)),
    name_type_(name_type),
    name_(name),
    message_(message),
    invalid_index_(index)
  {}

  // Static because it runs in the base class initialiser, before the members exist; it may use
  // nothing but its arguments.
  static std::string format(
    const char * name_type, const std::string & name, const std::string & message, size_t index)
  {
    // Three spaces match the two blanks and the quote before the name, so the caret lands under
    // the byte at `index`. For the name "a b" and index 1, four spaces precede the caret, which
    // points at the blank. An index equal to the length points at the closing quote.
    return std::string("Invalid ") + name_type + ": " + message + ":\n  '" + name + "'\n   " +
           std::string(index, ' ') + "^\n";
  }

  const char * name_type() const { return name_type_; }
  const std::string & name() const { return name_; }
  const std::string & message() const { return message_; }
  size_t invalid_index() const { return invalid_index_; }

private:
  const char * name_type_;
  std::string name_;
  std::string message_;
  size_t invalid_index_;
};

class InvalidNodeNameError : public NameValidationError
{
public:
  InvalidNodeNameError(const std::string & name, const std::string & message, size_t index)
  : NameValidationError("node name", name, message, index)
  {}
};

class InvalidNamespaceError : public NameValidationError
{
public:
  InvalidNamespaceError(const std::string & name, const std::string & message, size_t index)
  : NameValidationError("namespace", name, message, index)
  {}
};

class InvalidTopicNameError : public NameValidationError
{
public:
  InvalidTopicNameError(const std::string & name, const std::string & message, size_t index)
  : NameValidationError("topic name", name, message, index)
  {}
};

class InvalidServiceNameError : public NameValidationError
{
public:
  InvalidServiceNameError(const std::string & name, const std::string & message, size_t index)
  : NameValidationError("service name", name, message, index)
  {}
};

class UnknownROSArgsError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

class InvalidParameterValueException : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

class InvalidParameterTypeException : public std::runtime_error
{
public:
  InvalidParameterTypeException(const std::string & name, const std::string & message)
  : std::runtime_error("parameter '" + name + "' has invalid type: " + message)
  {}
};

class ParameterAlreadyDeclaredException : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

class ParameterNotDeclaredException : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

class ParameterImmutableException : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

class InvalidParametersException : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// Reading a statically typed parameter that was declared without a value.
class ParameterUninitializedException : public std::runtime_error
{
public:
  explicit ParameterUninitializedException(const std::string & name)
  : std::runtime_error("parameter '" + name + "' is not initialized")
  {}

protected:
  // An empty tag that selects the constructor taking a finished message. Without it a derived
  // class could reach only the one-string constructor, which would treat its sentence as a
  // parameter name and wrap it.
  struct Message
  {};
  ParameterUninitializedException(Message, const std::string & what) : std::runtime_error(what) {}
};

// declare_parameter<T>(name) without a default and without an override.
// Derives from ParameterUninitializedException here (rclcpp: runtime_error),
// so a node that catches the uninitialized-parameter error catches both forms.
class UninitializedStaticallyTypedParameterException : public ParameterUninitializedException
{
public:
  // For "rate" the text reads "Statically typed parameter 'rate' must be initialized." A handler
  // for this type must stand before one for its base, which would otherwise catch it first.
  explicit UninitializedStaticallyTypedParameterException(const std::string & name)
  : ParameterUninitializedException(
      Message{}, "Statically typed parameter '" + name + "' must be initialized.")
  {}
};

// The name later rclcpp releases give the same condition.
using NoParameterOverrideProvided = UninitializedStaticallyTypedParameterException;

}  // namespace rclcpp::exceptions
