# roverd's Foxglove WebSocket server (daemon/foxglove_*.cpp): the library
# roverd_foxglove, linked into roverd with foxglove_extension.cpp, and its
# tests. Needs websocketpp and standalone asio (Debian: libwebsocketpp-dev
# libasio-dev); without them roverd is built without it, with a message.
# Included from daemon/CMakeLists.txt once roverdcore exists.
option(ROVERLINK_FOXGLOVE "Build roverd's Foxglove server (needs libwebsocketpp-dev, libasio-dev)" ON)
if(ROVERLINK_FOXGLOVE)
  find_path(WEBSOCKETPP_INCLUDE websocketpp/server.hpp)
  find_path(ASIO_INCLUDE asio.hpp)
  if(NOT WEBSOCKETPP_INCLUDE OR NOT ASIO_INCLUDE)
    message(STATUS "Foxglove server: off (websocketpp or asio not found: apt-get install libwebsocketpp-dev libasio-dev)")
    set(ROVERLINK_FOXGLOVE OFF)
  endif()
endif()
if(NOT ROVERLINK_FOXGLOVE)
  if(ROVERLINK_TESTS)
    add_test(NAME foxglove_tests_skipped COMMAND sh -c
      "echo 'Foxglove tests skipped: the server is off (libwebsocketpp-dev or libasio-dev missing, or ROVERLINK_FOXGLOVE=OFF)'; exit 77")
    set_tests_properties(foxglove_tests_skipped PROPERTIES SKIP_RETURN_CODE 77)
  endif()
  return()
endif()
message(STATUS "Foxglove server: on")
add_library(roverd_foxglove STATIC ${CMAKE_CURRENT_LIST_DIR}/foxglove_server.cpp)
# websocketpp 0.8 does not compile as C++20.
set_target_properties(roverd_foxglove PROPERTIES CXX_STANDARD 17)
target_include_directories(roverd_foxglove SYSTEM PRIVATE ${WEBSOCKETPP_INCLUDE} ${ASIO_INCLUDE})
target_compile_definitions(roverd_foxglove PRIVATE ASIO_STANDALONE)
target_link_libraries(roverd_foxglove PUBLIC roverdcore Threads::Threads)
roverlink_warnings(roverd_foxglove)
if(ROVERLINK_SANITIZE STREQUAL "thread")
  # asio's headers use atomic_thread_fence, which GCC's ThreadSanitizer
  # warns it cannot model; the server's own threads share only the mutexes
  # and asio::post.
  target_compile_options(roverd_foxglove PRIVATE -Wno-tsan)
endif()
target_sources(roverd PRIVATE ${CMAKE_CURRENT_LIST_DIR}/foxglove_extension.cpp)
target_link_libraries(roverd PRIVATE roverd_foxglove)

if(ROVERLINK_TESTS)
  # The published client of the protocol (npm: @foxglove/ws-protocol and ws,
  # installed by ./check from tests/node/foxglove/package-lock.json) against
  # a real roverd --sim. Skipped (77) when the packages are missing outside CI.
  find_program(NODE_PROGRAM node)
  if(NODE_PROGRAM)
    add_test(NAME foxglove_node_client
             COMMAND ${NODE_PROGRAM} ${CMAKE_SOURCE_DIR}/tests/node/foxglove/live_test.js $<TARGET_FILE:roverd>)
    set_tests_properties(foxglove_node_client PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
  else()
    add_test(NAME foxglove_node_client COMMAND sh -c "echo 'node not found: apt-get install nodejs npm'; exit 77")
    set_tests_properties(foxglove_node_client PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endif()
