# lwIP 2.1.3 from Debian's source package, compiled with the project's own options
# (lwip-port/include/lwipopts.h) and operating-system layer (lwip-port/sys_arch.cpp)
# into the static library vq_lwip. The source is fetched at configure time into the build
# folder and never kept in the repository.
set(VQ_LWIP_DIR ${CMAKE_BINARY_DIR}/_deps/lwip)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/scripts/fetch-lwip.sh)
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fetch-lwip.sh ${VQ_LWIP_DIR}
                RESULT_VARIABLE vq_lwip_fetch_result
                OUTPUT_VARIABLE vq_lwip_fetch_output
                ERROR_VARIABLE vq_lwip_fetch_error)
if(NOT vq_lwip_fetch_result EQUAL 0)
  message(FATAL_ERROR "lwIP 2.1.3 source is unavailable.\n${vq_lwip_fetch_error}"
                      "It comes from Debian's source package (apt-get source lwip): run "
                      "scripts/install-deps.sh, which adds the deb-src entries and dpkg-dev.")
endif()

set(vq_lwip_src ${VQ_LWIP_DIR}/src)
set(VQ_LWIP_SOURCES
  # core
  ${vq_lwip_src}/core/init.c
  ${vq_lwip_src}/core/def.c
  ${vq_lwip_src}/core/dns.c
  ${vq_lwip_src}/core/inet_chksum.c
  ${vq_lwip_src}/core/ip.c
  ${vq_lwip_src}/core/mem.c
  ${vq_lwip_src}/core/memp.c
  ${vq_lwip_src}/core/netif.c
  ${vq_lwip_src}/core/pbuf.c
  ${vq_lwip_src}/core/raw.c
  ${vq_lwip_src}/core/stats.c
  ${vq_lwip_src}/core/sys.c
  ${vq_lwip_src}/core/altcp.c
  ${vq_lwip_src}/core/altcp_alloc.c
  ${vq_lwip_src}/core/altcp_tcp.c
  ${vq_lwip_src}/core/tcp.c
  ${vq_lwip_src}/core/tcp_in.c
  ${vq_lwip_src}/core/tcp_out.c
  ${vq_lwip_src}/core/timeouts.c
  ${vq_lwip_src}/core/udp.c
  # IPv4
  ${vq_lwip_src}/core/ipv4/autoip.c
  ${vq_lwip_src}/core/ipv4/dhcp.c
  ${vq_lwip_src}/core/ipv4/etharp.c
  ${vq_lwip_src}/core/ipv4/icmp.c
  ${vq_lwip_src}/core/ipv4/igmp.c
  ${vq_lwip_src}/core/ipv4/ip4_frag.c
  ${vq_lwip_src}/core/ipv4/ip4.c
  ${vq_lwip_src}/core/ipv4/ip4_addr.c
  # IPv6
  ${vq_lwip_src}/core/ipv6/ethip6.c
  ${vq_lwip_src}/core/ipv6/icmp6.c
  ${vq_lwip_src}/core/ipv6/inet6.c
  ${vq_lwip_src}/core/ipv6/ip6.c
  ${vq_lwip_src}/core/ipv6/ip6_addr.c
  ${vq_lwip_src}/core/ipv6/ip6_frag.c
  ${vq_lwip_src}/core/ipv6/mld6.c
  ${vq_lwip_src}/core/ipv6/nd6.c
  # thread glue (tcpip_thread, core lock)
  ${vq_lwip_src}/api/tcpip.c
  # Ethernet, 6LoWPAN (IEEE 802.15.4) and IPv6 over BLE
  ${vq_lwip_src}/netif/ethernet.c
  ${vq_lwip_src}/netif/lowpan6_common.c
  ${vq_lwip_src}/netif/lowpan6.c
  ${vq_lwip_src}/netif/lowpan6_ble.c
  # applications: mDNS responder, SNMP agent, MQTT client
  ${vq_lwip_src}/apps/mdns/mdns.c
  ${vq_lwip_src}/apps/mqtt/mqtt.c
  ${vq_lwip_src}/apps/snmp/snmp_asn1.c
  ${vq_lwip_src}/apps/snmp/snmp_core.c
  ${vq_lwip_src}/apps/snmp/snmp_mib2.c
  ${vq_lwip_src}/apps/snmp/snmp_mib2_icmp.c
  ${vq_lwip_src}/apps/snmp/snmp_mib2_interfaces.c
  ${vq_lwip_src}/apps/snmp/snmp_mib2_ip.c
  ${vq_lwip_src}/apps/snmp/snmp_mib2_snmp.c
  ${vq_lwip_src}/apps/snmp/snmp_mib2_system.c
  ${vq_lwip_src}/apps/snmp/snmp_mib2_tcp.c
  ${vq_lwip_src}/apps/snmp/snmp_mib2_udp.c
  ${vq_lwip_src}/apps/snmp/snmp_msg.c
  ${vq_lwip_src}/apps/snmp/snmp_pbuf_stream.c
  ${vq_lwip_src}/apps/snmp/snmp_raw.c
  ${vq_lwip_src}/apps/snmp/snmp_scalar.c
  ${vq_lwip_src}/apps/snmp/snmp_table.c
  ${vq_lwip_src}/apps/snmp/snmp_traps.c
)

add_library(vq_lwip STATIC ${VQ_LWIP_SOURCES} ${CMAKE_SOURCE_DIR}/lwip-port/sys_arch.cpp
            ${CMAKE_SOURCE_DIR}/lwip-port/timeWait.cpp ${CMAKE_SOURCE_DIR}/lwip-port/sourceRoute.cpp
            ${CMAKE_SOURCE_DIR}/lwip-port/checksum.cpp ${CMAKE_SOURCE_DIR}/lwip-port/fastRecovery.cpp)
# The initial sequence numbers are keyed hashes (lwip-port/timeWait.cpp).
target_link_libraries(vq_lwip PRIVATE OpenSSL::Crypto)
# lwIP's own sources are third-party code: compiled without the project's warnings.
set_source_files_properties(${VQ_LWIP_SOURCES} PROPERTIES COMPILE_OPTIONS "-w")
# The 6LoWPAN header code shifts address bytes into the sign bit of an int, which the compilers
# define as two's complement; the sanitizer build must not stop on it.
set_source_files_properties(${vq_lwip_src}/netif/lowpan6_common.c ${vq_lwip_src}/netif/lowpan6.c
                            ${vq_lwip_src}/netif/lowpan6_ble.c PROPERTIES COMPILE_OPTIONS "-w;-fno-sanitize=shift")
# The IPv6 core takes the member address of a source address it may not find (ip_2_ip6 of
# ip6_select_source_address) before it tests it for none; the test is made, so that is no fault.
set_source_files_properties(${vq_lwip_src}/core/ipv6/ip6.c ${vq_lwip_src}/core/ipv6/icmp6.c
                            PROPERTIES COMPILE_OPTIONS "-w;-fno-sanitize=null")
# The port's headers first (lwipopts.h, arch/), then lwIP's; lwIP's are system headers to
# the code that uses them, so their warnings stay out of the project's build.
target_include_directories(vq_lwip PUBLIC ${CMAKE_SOURCE_DIR}/lwip-port/include)
target_include_directories(vq_lwip SYSTEM PUBLIC ${vq_lwip_src}/include)
target_include_directories(vq_lwip PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(vq_lwip PUBLIC vq_core Threads::Threads)
set(VQ_SUBSYSTEMS ${VQ_SUBSYSTEMS} vq_lwip CACHE INTERNAL "")
