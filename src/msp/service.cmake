# MSP service: payload layouts of every flight-controller message, the method table, MspService
# and the service's start-up.
zuv_library(zuv_msp_service
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/payload/text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/payload/reads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/payload/commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/grpc_service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lib.cpp
  DEPS zuv_msp_link zuv_rpc zuv_proto_debug zuv_proto_records zuv_core fmt::fmt)
# GCC 12 misreads Asio's coroutine frame allocator in the long start-up coroutine as a mismatched
# new/delete pair (its operator new and delete are a matching pair on awaitable_frame_base).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/lib.cpp PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
