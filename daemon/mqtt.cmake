# roverd's MQTT bridge and the fleet view: the library roverd_mqtt (linked
# into roverd), its tests and the fleet scale run. Turns itself off with a
# message when libmosquitto, nlohmann-json or CLI11 is missing.
option(ROVERLINK_MQTT "Build roverd's MQTT bridge (needs libmosquitto-dev)" ON)
if(ROVERLINK_MQTT)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(MOSQUITTO IMPORTED_TARGET libmosquitto)
  endif()
  find_package(nlohmann_json 3 QUIET)
  find_package(CLI11 CONFIG QUIET)
  if(NOT MOSQUITTO_FOUND)
    message(STATUS "MQTT bridge: off (libmosquitto not found: apt-get install libmosquitto-dev)")
    set(ROVERLINK_MQTT OFF)
  elseif(NOT nlohmann_json_FOUND)
    message(STATUS "MQTT bridge: off (nlohmann-json not found: apt-get install nlohmann-json3-dev)")
    set(ROVERLINK_MQTT OFF)
  elseif(NOT CLI11_FOUND)
    message(STATUS "MQTT bridge: off (CLI11 not found: apt-get install libcli11-dev)")
    set(ROVERLINK_MQTT OFF)
  endif()
endif()
if(NOT ROVERLINK_MQTT AND ROVERLINK_TESTS)
  # Says in every test run why the broker tests did not run.
  add_test(NAME mqtt_tests_skipped COMMAND sh -c
    "echo 'MQTT tests skipped: the bridge is off (libmosquitto-dev, nlohmann-json3-dev or libcli11-dev missing, or ROVERLINK_MQTT=OFF)'; exit 77")
  set_tests_properties(mqtt_tests_skipped PROPERTIES SKIP_RETURN_CODE 77)
endif()
if(ROVERLINK_MQTT)
  message(STATUS "MQTT bridge: on")
  add_library(roverd_mqtt STATIC
    ${CMAKE_CURRENT_LIST_DIR}/mqtt_link.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mqtt_bridge.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fleet_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/deadman.cpp)
  target_include_directories(roverd_mqtt PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(roverd_mqtt PUBLIC PkgConfig::MOSQUITTO nlohmann_json::nlohmann_json
                        CLI11::CLI11 Threads::Threads)
  roverlink_warnings(roverd_mqtt)

  # roverfleet, the fleet page's server, with the page compiled in.
  if(PkgConfig_FOUND)
    pkg_check_modules(FLEET_HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
  endif()
  if(FLEET_HTTPLIB_FOUND)
    add_executable(roverfleet ${CMAKE_CURRENT_LIST_DIR}/fleet_main.cpp ${CMAKE_CURRENT_LIST_DIR}/access.cpp)
    include(${CMAKE_CURRENT_LIST_DIR}/embed_web.cmake)
    embed_web_files(roverfleet INDEX fleet.html FILES fleet.html fleet.js)
    target_link_libraries(roverfleet PRIVATE roverd_mqtt PkgConfig::FLEET_HTTPLIB)
    roverlink_warnings(roverfleet)
    install(TARGETS roverfleet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  else()
    message(STATUS "roverfleet: off (cpp-httplib not found: apt-get install libcpp-httplib-dev)")
  endif()
  if(ROVERLINK_TESTS OR ROVERLINK_BENCH)
    # Loopback ports reserved for the brokers the tests and the bench runs
    # start, in C++ (loopbackport) and for scripts (reserve_ports).
    add_library(loopbackport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/mqtt/loopback_port.cpp)
    target_include_directories(loopbackport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/mqtt)
    roverlink_warnings(loopbackport)
    add_executable(reserve_ports ${CMAKE_CURRENT_SOURCE_DIR}/tests/mqtt/reserve_ports.cpp)
    target_link_libraries(reserve_ports PRIVATE loopbackport)
    set_target_properties(reserve_ports PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/mqtt)
    roverlink_warnings(reserve_ports)
  endif()
  if(ROVERLINK_BENCH)
    # The fleet scale run (bench/run runs it against roverd).
    add_executable(fleet_scale ${CMAKE_CURRENT_SOURCE_DIR}/bench/fleet/fleet_scale.cpp)
    target_link_libraries(fleet_scale PRIVATE roversim roverlink loopbackport PkgConfig::MOSQUITTO
                          nlohmann_json::nlohmann_json Threads::Threads)
    set_target_properties(fleet_scale PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    roverlink_warnings(fleet_scale)
  endif()
  if(ROVERLINK_TESTS)
    enable_testing()
    add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests/mqtt ${CMAKE_BINARY_DIR}/tests/mqtt)
  endif()
  # roverd takes the bridge as built here, once; its hookup is roverd's own.
  if(TARGET roverd)
    target_sources(roverd PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mqtt_extension.cpp)
    target_link_libraries(roverd PRIVATE roverd_mqtt)
  endif()
elseif(TARGET roverd)
  message(STATUS "roverd is built without its MQTT bridge")
  # In its place, a stand-in that refuses --mqtt with the reason.
  target_sources(roverd PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mqtt_absent.cpp)
endif()
