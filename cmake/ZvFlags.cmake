# Flags shared by every target, and the rules for what ships.
#
# Shipped code (the filter library, the stand-ins, the programs and tools)
# is built without exceptions, RTTI or thread-safe statics and linked by the
# C driver, so nothing that ships needs the C++ runtime at link or run time.

set(ZV_WARNINGS -Wall -Wextra -Wformat=2 -Wshadow -Wno-missing-field-initializers)

if(ZV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZV_FUZZ)
  # Everything carries the fuzzers' coverage instrumentation, so a harness
  # that links the libraries sees their branches.
  # A report of the undefined-behaviour sanitizer stops the harness at once,
  # so that a long run never loses one in its output.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZV_TARGET_RELEASE)
  # Small: size optimisation, unused sections dropped at link time.
  add_compile_options(-Os -ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
  if(ZV_TARGET_PAGE_SIZE)
    # The MIPS linker aligns segments for 64 KiB pages by default, which
    # pads every program by tens of kilobytes once RELRO splits a segment;
    # the router's kernel uses the page size given here.
    add_link_options(-Wl,-z,max-page-size=${ZV_TARGET_PAGE_SIZE} -Wl,-z,common-page-size=${ZV_TARGET_PAGE_SIZE})
  endif()
  if(ZV_TARGET_HARDEN)
    # The hardening that costs little: stack protector on functions with
    # arrays, fortified libc calls, read-only relocations.
    add_compile_options(-fstack-protector-strong -D_FORTIFY_SOURCE=2)
    add_link_options(-Wl,-z,relro -Wl,-z,now)
  endif()
endif()

add_compile_definitions(ZV_IPC_MODE=${ZV_IPC_MODE})

# zv_shipped(target): the rules above for one shipped target.
function(zv_shipped target)
  target_compile_options(${target} PRIVATE ${ZV_WARNINGS} -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables>)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND NOT ZV_SANITIZE AND NOT ZV_FUZZ)
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  endif()
endfunction()
