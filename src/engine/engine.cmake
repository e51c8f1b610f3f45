# Sources of the local AI engine manager.
list(APPEND SORVIO_CORE_SOURCES
  src/engine/engine_state.cpp
)
