// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include "core/json.h"

namespace core {

// Where native events go: the window's page, the dev host's event stream, or a test's recorder.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event; called from any thread, events of one thread arrive in order.
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

}  // namespace core
