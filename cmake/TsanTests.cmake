# The ThreadSanitizer pass (VQ_TSAN, `make tsan`): which cases of each agent-side test program
# run under it. A filter is a gtest filter; "*" runs the whole program.
#
# halt_on_error stops the case at its first report and exitcode makes that a failure, so a race
# or a lock-order cycle fails CI like an assertion does.
set(VQ_TSAN_OPTIONS "halt_on_error=1:exitcode=66:second_deadlock_stack=1:history_size=4")

set(vq_tsan_filter_core "*")
set(vq_tsan_filter_framework "*")
set(vq_tsan_filter_net "*")
set(vq_tsan_filter_emulation "*")
set(vq_tsan_filter_link "*")
set(vq_tsan_filter_agent "*")
