// The reply convention of every replay node operation: code 0 with success,
// or a failure code; the text goes to the reply's message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace dorvo_replay
{

template <typename Reply>
std::shared_ptr<Reply> success_response(
  const std::shared_ptr<Reply> & reply, const std::string & text)
{
  reply->error_code = 0;
  reply->success = true;
  reply->message = text;
  return reply;
}

template <typename Reply>
std::shared_ptr<Reply> fail_response(
  const std::shared_ptr<Reply> & reply, int64_t code, const std::string & text)
{
  reply->error_code = code;
  reply->success = false;
  reply->message = text;
  return reply;
}

}  // namespace dorvo_replay
