# The order CTest starts tests in, for a build that has not run them yet (a
# fresh clone, as in CI): the longest first, so that the last tests to start
# are short ones and no core waits idle while a long one that started late
# finishes. parlox_test() gives each test named here its cost: the seconds it
# took in a run of two at once on a busy machine (only their order counts).
# Tests not named cost nothing and start after these; once a build has run
# them, CTest orders them by the times it keeps in
# Testing/Temporary/CTestCostData.txt.
set(_parlox_test_costs
  install_test.killed_reinstall 384
  install_test.killed 365
  install_test.killed_reinstall_uninstall 345
  install_test.failures 309
  install_test.interrupted 293
  install_test.at_once_more 221
  install_test.installs 217
  install_test.killed_uninstall 211
  install_test.together 201
  install_test.at_once_everyone 171
  install_test.at_once_kinds 148
  install_test.handover_cut 145
  install_test.at_once_home 136
  desktop_desk_test 118
  desktop_app_test 109
  server_pulse_test 108
  stt_cloud_test.links 97
  install_test.everyone 93
  install_test.rest 86
  install_test.stopped_early 72
  capture_pulse_test 54
  cloudsync_fault_test 53
  update_test 45
  meeting_test 39
  httpd_test 35
  pipeline_test.rest 33
  server_test 32
  stt_cloud_test.live 32
  cloudsync_test.failures 31
  cloudsync_test.rest 27
  stt_test 26
  export_test 26
  desktop_window_test 24
  pipeline_test.end 23
  cloud_endpoints_test 23
  cloudsync_test.passes 22
  http_test 10
  shell_test 10
  meeting_threads_test 10
  proxy_test 9
  stt_cloud_test.rest 6)

# The same for the threaded tests under ThreadSanitizer (six at once beside
# eight busy loops).
set(_parlox_tsan_test_costs
  stt_cloud_test.links 211
  cloud_endpoints_test 210
  stt_test 189
  meeting_test 151
  server_pulse_test 136
  server_test 116
  stt_cloud_test.redials 107
  cloudsync_test.rest 104
  update_test 95
  capture_pulse_test 69
  stt_cloud_test.live 67
  stt_cloud_test.ends 57
  stt_cloud_test.rest 56
  pipeline_test.rest 55
  httpd_test 46
  proxy_test 42
  shell_test 38
  cloudsync_test.failures 36
  cloudsync_test.passes 35
  config_test 15
  pipeline_test.end 15
  meeting_threads_test 13
  trust_test 12
  cloud_canary_test 11
  cloudsync_proxy_test 9
  base_test 7
  summarize_served_test 6
  capture_test 4
  desktop_main_loop_test 3
  levels_test 1)

# PARLOX_TEST_COST_<test>: the cost parlox_test() gives the test.
if(PARLOX_SANITIZE STREQUAL "thread")
  set(_costs ${_parlox_tsan_test_costs})
else()
  set(_costs ${_parlox_test_costs})
endif()
while(_costs)
  list(POP_FRONT _costs _name _seconds)
  set(PARLOX_TEST_COST_${_name} ${_seconds})
endwhile()
