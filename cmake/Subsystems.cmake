# The subsystem libraries in the order they build on each other.
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)

vq_subsystem(core LIBS ${CMAKE_DL_LIBS} CURL::libcurl)
vq_subsystem(framework DEPENDS vq_core EXCLUDE desktop)
vq_subsystem(emulation DEPENDS vq_core)

# Compression, ciphers, digests and the resolver of the framework's utility library; TLS of its
# socket stacks; FreeType and fontconfig for its drawing helpers; libcurl for the defect-report
# mail.
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
if(TARGET vq_framework)
  target_link_libraries(vq_framework PUBLIC ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto resolv
                        PkgConfig::FREETYPE PkgConfig::FONTCONFIG CURL::libcurl)
endif()

# The framework's desktop helpers on Qt widgets (clipboard, file dialog, windows, the message
# box presenter): a library of their own, outside VQ_SUBSYSTEMS, so quillmar never links Qt.
find_package(Qt5 REQUIRED COMPONENTS Widgets Network)
file(GLOB vq_desktop_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/framework/desktop/*.cpp)
add_library(vq_framework_desktop STATIC ${vq_desktop_srcs})
target_include_directories(vq_framework_desktop PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vq_framework_desktop PUBLIC vq_framework Qt5::Widgets)

# Link interfaces: capture and injection through libpcap; the USB-HID bridge of a BLE module
# through hidapi (hidraw backend).
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
vq_subsystem(link DEPENDS vq_core vq_framework LIBS PkgConfig::PCAP PkgConfig::HIDAPI)

# lwIP, built from Debian's source package.
include(cmake/Lwip.cmake)

# The own speech and video codecs: plain C++ on constant tables, no other subsystem below them.
vq_subsystem(codecs/silk DEPENDS vq_core)
vq_subsystem(codecs/h264 DEPENDS vq_core)

# IP network layers.
vq_subsystem(net DEPENDS vq_core vq_framework vq_link vq_lwip)

# The media engine: RTP, SRTP and RTCP, tones, the codec stacks and the rtp layers.
vq_subsystem(media DEPENDS vq_core vq_framework vq_emulation vq_net vq_codecs_silk vq_codecs_h264)
# Its echo cancellers: spandsp's line echo canceller and the Speex echo canceller and preprocessor.
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
if(TARGET vq_media)
  target_link_libraries(vq_media PUBLIC PkgConfig::SPANDSP PkgConfig::SPEEXDSP)
endif()
# Speech codec stacks: bcg729 for G.729 (spandsp above serves G.726 and G.722).
pkg_check_modules(BCG729 REQUIRED IMPORTED_TARGET libbcg729)
if(TARGET vq_media)
  target_link_libraries(vq_media PUBLIC PkgConfig::BCG729)
endif()
# AMR, AMR-WB and GSM-EFR: opencore's AMR coders and vo-amrwbenc.
pkg_check_modules(AMRCODECS REQUIRED IMPORTED_TARGET opencore-amrnb opencore-amrwb vo-amrwbenc)
# Opus, Speex narrow band and GSM 06.10 (libgsm has no pkg-config file).
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SPEEX REQUIRED IMPORTED_TARGET speex)
find_library(GSM_LIBRARY gsm REQUIRED)
if(TARGET vq_media)
  target_link_libraries(vq_media PUBLIC PkgConfig::AMRCODECS PkgConfig::OPUS PkgConfig::SPEEX ${GSM_LIBRARY})
endif()
# Video codecs linked directly: x264 (H.264), x265 and libde265 (H.265), libvpx (VP8).
pkg_check_modules(VIDEOCODECS REQUIRED IMPORTED_TARGET x264 x265 libde265 vpx)
if(TARGET vq_media)
  target_link_libraries(vq_media PUBLIC PkgConfig::VIDEOCODECS)
endif()
# libavcodec linked directly: the built-in video engine and the own H.263 decoder's pictures.
pkg_check_modules(LIBAVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
if(TARGET vq_media)
  target_link_libraries(vq_media PUBLIC PkgConfig::LIBAVCODEC)
endif()
# The content engine's Ogg output: libogg, libvorbis and libtheora, linked directly.
pkg_check_modules(OGGOUTPUT REQUIRED IMPORTED_TARGET ogg vorbis vorbisenc theora)
if(TARGET vq_media)
  target_link_libraries(vq_media PUBLIC PkgConfig::OGGOUTPUT)
endif()

# Application layers: TLS, HTTP, STUN and the other text-message layers.
vq_subsystem(applayers DEPENDS vq_core vq_framework vq_net vq_media)

# SIP: the message stack, dialogs, calls and the sip layer.
vq_subsystem(sip DEPENDS vq_core vq_framework vq_net vq_media vq_applayers)

# IoT devices and the media tools.
vq_subsystem(iot DEPENDS vq_core vq_framework vq_net vq_applayers vq_sip)
vq_subsystem(mediatools DEPENDS vq_core vq_framework vq_net vq_media vq_applayers vq_sip)
# The JPEG decoder's row loops are written for the compiler's vectoriser (-O3 outside Debug;
# g++'s cost model option where g++ builds it, clang has none of that name).
set_source_files_properties(${CMAKE_SOURCE_DIR}/mediatools/jpegDecoder.cpp PROPERTIES COMPILE_OPTIONS
                            "$<$<NOT:$<CONFIG:Debug>>:-O3>;$<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=dynamic>")
# The fax chain's TIFF files go through libtiff.
pkg_check_modules(LIBTIFF REQUIRED IMPORTED_TARGET libtiff-4)
if(TARGET vq_mediatools)
  target_link_libraries(vq_mediatools PUBLIC PkgConfig::LIBTIFF)
endif()
# The camera's packed 4:2:2 frames become blue-green-red pictures through libswscale.
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale)
if(TARGET vq_mediatools)
  target_link_libraries(vq_mediatools PUBLIC PkgConfig::SWSCALE)
endif()
# The sound cards: ALSA, linked directly.
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
if(TARGET vq_mediatools)
  target_link_libraries(vq_mediatools PUBLIC PkgConfig::ALSA)
endif()
# Speech: espeak-ng speaks, pocketsphinx recognises; both linked directly.
pkg_check_modules(ESPEAKNG REQUIRED IMPORTED_TARGET espeak-ng)
# Debian's sphinxbase.pc names an include folder that its package does not have.
pkg_check_modules(POCKETSPHINX REQUIRED pocketsphinx sphinxbase)
set(vq_sphinx_includes)
foreach(dir ${POCKETSPHINX_INCLUDE_DIRS})
  if(EXISTS ${dir})
    list(APPEND vq_sphinx_includes ${dir})
  endif()
endforeach()
if(TARGET vq_mediatools)
  target_include_directories(vq_mediatools SYSTEM PRIVATE ${vq_sphinx_includes})
  target_link_libraries(vq_mediatools PUBLIC PkgConfig::ESPEAKNG ${POCKETSPHINX_LINK_LIBRARIES})
endif()

# The agent engine; it registers the layer types of everything below it.
vq_subsystem(agent DEPENDS vq_core vq_framework vq_link vq_emulation vq_net vq_media vq_applayers
             vq_sip vq_iot vq_mediatools)

# The controller side: the element model and the link to the agents. The link includes the
# element model, never the other way round; neither links the agent engine.
vq_subsystem(elements DEPENDS vq_core vq_framework)
vq_subsystem(controller DEPENDS vq_core vq_framework vq_elements EXCLUDE monitor)

# Lua scripts: Debian's liblua5.2 in its C++ build, so that a script error raised inside a
# script function unwinds through its destructors.
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.2-c++)
vq_subsystem(scripting DEPENDS vq_core vq_framework vq_elements vq_controller vq_agent LIBS PkgConfig::LUA)

# The monitor of the controller program (QtCore): linked by vqm only, never by the agent.
find_package(Qt5 REQUIRED COMPONENTS Core)
file(GLOB_RECURSE vq_monitor_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/controller/monitor/*.cpp)
add_library(vq_monitor STATIC ${vq_monitor_srcs})
target_include_directories(vq_monitor PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vq_monitor PUBLIC vq_controller vq_agent Qt5::Core Threads::Threads)
set_target_properties(vq_monitor PROPERTIES AUTOMOC ON)

# The controller's windows (Qt widgets): the main window, its docks and the monitor bridge, the
# program's start-up helpers and the resources (images, examples). Linked by vqm and test_ui
# only.
file(GLOB_RECURSE vq_ui_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*.cpp)
add_library(vq_ui STATIC ${vq_ui_srcs} ${CMAKE_SOURCE_DIR}/ui/resources/images.qrc
            ${CMAKE_SOURCE_DIR}/ui/resources/examples.qrc)
target_include_directories(vq_ui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vq_ui PUBLIC vq_monitor vq_scripting vq_framework Qt5::Widgets Qt5::Network
                      OpenSSL::Crypto Threads::Threads)
set_target_properties(vq_ui PROPERTIES AUTOMOC ON AUTORCC ON)
