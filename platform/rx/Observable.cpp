/*
 * Builds time-based sources on a scheduler: each subscription schedules its own work, and the
 * Disposable the scheduler returns becomes that subscription's teardown, so disposing stops
 * further ticks.
 */
#include "platform/rx/Observable.hpp"

namespace platform::rx {

Observable<std::int64_t> interval(Scheduler::Duration period, SchedulerPtr scheduler) {
    return Observable<std::int64_t>::create([period, scheduler](const Observer<std::int64_t>& observer) {
        // Ticks never overlap, so the counter needs no guard of its own.
        auto counter = std::make_shared<std::int64_t>(0);
        return scheduler->schedulePeriodic(period, period, [observer, counter] { observer.onNext((*counter)++); });
    });
}

Observable<std::int64_t> timer(Scheduler::Duration delay, SchedulerPtr scheduler) {
    return Observable<std::int64_t>::create([delay, scheduler](const Observer<std::int64_t>& observer) {
        return scheduler->scheduleAfter(delay, [observer] {
            observer.onNext(0);
            observer.onCompleted();
        });
    });
}

}  // namespace platform::rx
