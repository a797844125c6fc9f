// The Python-visible fitted function: sole owner of one C handle.
#pragma once

#include "quillfern.h"

struct QuillfernFunction {
  explicit QuillfernFunction(quillfern_handle_t* h) : handle(h) {}
  QuillfernFunction(const QuillfernFunction&) = delete;
  QuillfernFunction(QuillfernFunction&&) = delete;
  QuillfernFunction& operator=(const QuillfernFunction&) = delete;
  QuillfernFunction& operator=(QuillfernFunction&&) = delete;
  ~QuillfernFunction() {
    if (handle) quillfern_free(handle);
  }

  quillfern_handle_t* handle;
};
