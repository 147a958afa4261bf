# The subsystem libraries in the order they build on each other.
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)

vq_subsystem(core LIBS ${CMAKE_DL_LIBS})
vq_subsystem(framework DEPENDS vq_core)

# Compression and ciphers of the framework's utility library.
if(TARGET vq_framework)
  target_link_libraries(vq_framework PUBLIC ZLIB::ZLIB OpenSSL::Crypto)
endif()
vq_subsystem(emulation DEPENDS vq_core)
vq_subsystem(agent DEPENDS vq_core vq_framework)
