# MSP service: payload layouts of every flight-controller message, the method table, MspService
# and the service's start-up.
zuv_library(zuv_msp_service
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/payload/text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/payload/reads.cpp
    ${CMAKE_CURRENT_LIST_DIR}/payload/commands.cpp
  DEPS zuv_msp_link zuv_proto_records zuv_core fmt::fmt)
