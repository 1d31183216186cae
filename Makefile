# The two commands of the README, each doing its own set-up on a fresh
# Debian machine:
#   make demo    build only klor-fx and the module it loads, run klor-fx --demo
#   make check   build everything and run every test but the slow ones
#                (label "slow": .ci/reliability runs them)
# and, for performance work:
#   make bench   build and run the benchmarks, print the table of goals

BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build demo-build demo check bench clean

all: build

deps:
	@.ci/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DKLOR_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# klor-fx depends on the module, so this builds the library, the reference
# host, the oversampling code and klor-fx itself: no tests, benches or LV2.
demo-build: configure
	@cmake --build $(BUILD) -j $(JOBS) --target klor-fx

demo: demo-build
	@$(BUILD)/klor-fx/klor-fx --demo --plugin $(BUILD)/libklor_distortion.so --out-dir demo-out

# A test that cannot run here (a client such as Ardour not installed) exits
# 77 and says why on a line starting "skipped: "; ctest shows only
# "Skipped", so the reasons are repeated after the summary.
check: build
	@cd $(BUILD) && { ctest --output-on-failure -j $(JOBS) -LE slow; status=$$?; \
	  grep -h '^skipped: ' Testing/Temporary/LastTest.log | sort -u; exit $$status; }

bench: build
	@bench/run-bench $(BUILD)

clean:
	@rm -rf $(BUILD) demo-out
