# Runs the host-image check on an object with stray writable data: it must fail,
# name every stray and the shared weak copy, and leave the module state, the
# support state and the constants alone.
#   cmake -DNM=nm -DCHECK=cmake/HostImage.cmake -DOBJECT=stray_data.o -P check_test.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} -DMODE=check -DNM=${NM} -DIMAGES=${OBJECT}=gModuleState -P ${CHECK}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
string(APPEND out "${err}")
set(problems "")
if(status EQUAL 0)
  string(APPEND problems "the check passed\n")
endif()
# gStrayRecord and the function's static are local symbols, with the compiler's
# decoration around their names.
foreach(expected "Weak definitions shared" "gSharedInline" "Writable data outside" "gStrayRecord" "gStrayCounter"
                 "StrayAddresses[A-Za-z0-9_]*Stray")
  if(NOT out MATCHES "${expected}")
    string(APPEND problems "nothing matches '${expected}'\n")
  endif()
endforeach()
foreach(allowed gModuleState gServices gConstantTable)
  if(out MATCHES "${allowed}")
    string(APPEND problems "${allowed} is named\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${problems}The check said:\n${out}")
endif()
