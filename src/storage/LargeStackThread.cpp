/*
 * Runs a callable on a pthread of chosen stack size and brings its exception back to the caller.
 * The Task carrying both lives on the caller's stack, which works because the caller does not
 * leave before joining.
 */
#include "storage/LargeStackThread.h"

#include <pthread.h>

#include <exception>

#include "errors/Exception.h"
#include "errors/HResult.h"

namespace trimora::storage_detail {

namespace {

struct Task {
    const std::function<void()>* work;
    std::exception_ptr failure;
};

void* runTask(void* argument) {
    auto* task = static_cast<Task*>(argument);
    try {
        (*task->work)();
    } catch (...) {
        // An exception escaping a thread's start function would end the process, so it is parked
        // here for the caller to rethrow after the join.
        task->failure = std::current_exception();
    }
    return nullptr;
}

[[noreturn]] void throwThreadError(int error) {
    throw Exception(hresultDetail(hresult::fromErrno(error), "starting parser thread"));
}

}  // namespace

void runWithLargeStack(const std::function<void()>& work, size_t stackBytes) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) {
        throwThreadError(error);
    }
    Task task{&work, nullptr};
    pthread_t thread;
    int error = pthread_attr_setstacksize(&attributes, stackBytes);
    if (error == 0) {
        error = pthread_create(&thread, &attributes, runTask, &task);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        throwThreadError(error);
    }
    pthread_join(thread, nullptr);
    if (task.failure) {
        std::rethrow_exception(task.failure);
    }
}

}  // namespace trimora::storage_detail
