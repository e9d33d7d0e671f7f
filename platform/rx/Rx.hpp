#pragma once

// The whole observable-stream layer.
#include "platform/rx/Disposable.hpp"
#include "platform/rx/Observable.hpp"
#include "platform/rx/Observer.hpp"
#include "platform/rx/Scheduler.hpp"
#include "platform/rx/Subjects.hpp"
#include "platform/rx/Trace.hpp"
#include "platform/rx/VirtualTimeScheduler.hpp"
