# Sources of the web-view shell (GTK-free part; gtk_shell.cpp is in sorvio_gtk).
list(APPEND SORVIO_CORE_SOURCES
  src/shell/assets.cpp
  src/shell/ipc.cpp
  src/shell/task_pool.cpp
  src/shell/shell.cpp
  src/shell/app_dirs.cpp
  src/shell/core_services.cpp
)
