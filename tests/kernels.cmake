# The read path's kernels, unit by unit through the static archive: every
# kernel set the CPU runs (forced through the test hook) against the scalar
# model, the run-time choice, and threads racing on the first block.
klor_add_test(kernel_exactness_test SOURCES kernel_exactness_test.cpp dsp_reference.h
              LIBS klor_static LABELS kernels)
klor_add_test(kernel_choice_test SOURCES kernel_choice_test.cpp LIBS klor_static LABELS kernels)
klor_add_test(kernel_choice_race_test SOURCES kernel_choice_race_test.cpp dsp_reference.h
              LIBS klor_static LABELS threads)
# The coefficient cache: exact k and gain whatever came before, and many
# instances at different levels on several threads through the module.
klor_add_test(kernel_curve_cache_test SOURCES kernel_curve_cache_test.cpp dsp_reference.h
              LIBS klor_static klor_host LABELS kernels threads)
# Code built for AVX2 and AVX-512 stays in its own objects, which export no
# code the linker could pick for other callers.
add_test(NAME kernel_isa_isolation
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/kernel_isa_isolation.sh $<TARGET_FILE:klor_static>
                 $<TARGET_FILE:klor_cpu> $<$<TARGET_EXISTS:klor_fx_core>:$<TARGET_FILE:klor_fx_core>>)
set_tests_properties(kernel_isa_isolation PROPERTIES LABELS kernels)
# Every kernel family of the registry (kernel_families.h) on every
# instruction set this machine runs, against its scalar table.
if(TARGET klor_fx_core)
  klor_add_test(kernel_family_test SOURCES kernel_family_test.cpp kernel_families.h
                LIBS klor_static klor_fx_core LABELS kernels)
endif()
