#include "base/detached.hpp"

#include <pthread.h>

#include <system_error>

namespace tindrell::base::detail {

void startDetachedThread(void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) throw std::system_error(e, std::generic_category(), "thread attributes");
  int e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  if (e == 0) e = pthread_create(&t, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (e != 0) throw std::system_error(e, std::generic_category(), "thread start");
}

}  // namespace tindrell::base::detail
