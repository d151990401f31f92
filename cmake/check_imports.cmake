# Fails when the Windows program imports a DLL that Windows does not ship,
# such as the compiler's runtime: cmake -DEXE=lexiweave.exe -P check_imports.cmake
cmake_minimum_required(VERSION 3.20)
find_program(OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${EXE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
# Every Windows program imports kernel32.dll at least: none found means the
# dump was not understood, and nothing would be checked.
if(NOT lines)
  message(FATAL_ERROR "no imported DLL found in the objdump output for ${EXE}")
endif()
set(system kernel32.dll msvcrt.dll ntdll.dll user32.dll advapi32.dll shell32.dll)
foreach(line IN LISTS lines)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" lower)
  message(STATUS "imports ${dll}")
  if(NOT lower IN_LIST system AND NOT lower MATCHES "^api-ms-win-")
    message(FATAL_ERROR "${EXE} imports ${dll}, which is not a system DLL")
  endif()
endforeach()
