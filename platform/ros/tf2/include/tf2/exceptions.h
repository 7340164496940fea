// Errors of transform lookups; all derive from tf2::TransformException.
#pragma once

#include <stdexcept>
#include <string>

namespace tf2
{

class TransformException : public std::runtime_error
{
public:
  explicit TransformException(const std::string & errorDescription)
  : std::runtime_error(errorDescription)
  {}
};

// A frame named in a lookup is not known to the buffer.
class LookupException : public TransformException
{
public:
  explicit LookupException(const std::string & errorDescription)
  : TransformException(errorDescription)
  {}
};

// Both frames are known but lie in different trees.
class ConnectivityException : public TransformException
{
public:
  explicit ConnectivityException(const std::string & errorDescription)
  : TransformException(errorDescription)
  {}
};

// The requested time lies outside the data held for a link of the chain.
class ExtrapolationException : public TransformException
{
public:
  explicit ExtrapolationException(const std::string & errorDescription)
  : TransformException(errorDescription)
  {}
};

// A frame name or argument is malformed (empty, leading '/').
class InvalidArgumentException : public TransformException
{
public:
  explicit InvalidArgumentException(const std::string & errorDescription)
  : TransformException(errorDescription)
  {}
};

class TimeoutException : public TransformException
{
public:
  explicit TimeoutException(const std::string & errorDescription)
  : TransformException(errorDescription)
  {}
};

}  // namespace tf2
