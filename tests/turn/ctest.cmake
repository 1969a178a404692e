# The relayed-tunnel tests dial a real tunnel with minted credentials, so the
# turn tests also link the tunnel module.
if(TARGET turn_tests AND TARGET tindrell_tunnel)
  target_link_libraries(turn_tests PRIVATE tindrell_tunnel)
endif()
