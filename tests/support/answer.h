// What a page call was answered, caught the way the page would see it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "src/shell/ipc.h"

namespace testsupport {

struct Answer {
  bool done = false, ok = false;
  std::string payload;
  sorvio::shell::Json json() const { return sorvio::shell::Json::parse(payload, nullptr, false); }
};

// One call's answer. Its responder records the answer (a second one fails the
// test); wait() returns once it has come, or after `limit` with done false.
class AnswerSlot {
 public:
  sorvio::shell::ResponderPtr responder() const {
    return std::make_shared<sorvio::shell::Responder>([s = state_](bool ok, std::string payload) {
      std::lock_guard lk(s->mu);
      EXPECT_FALSE(s->answer.done) << "answered twice";
      s->answer = {true, ok, std::move(payload)};
      s->cv.notify_all();
    });
  }
  Answer now() const {
    std::lock_guard lk(state_->mu);
    return state_->answer;
  }
  Answer wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lk(state_->mu);
    state_->cv.wait_for(lk, limit, [&] { return state_->answer.done; });
    return state_->answer;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Answer answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testsupport
