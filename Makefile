# The one front door: `make test` and `make demo` install what is missing
# (Debian packages only), build and run.

BUILD      ?= build
ASAN_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
MAKEFLAGS  += --no-print-directory
CMAKE_ARGS ?=
# Seconds each fuzz target runs (all side by side): `make fuzz` runs long, `make fuzz-ci`
# about a minute.
FUZZ_SECONDS    ?= 900
FUZZ_CI_SECONDS ?= 60

PACKAGES      := cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev liblapack-dev libblas-dev minpack-dev libpng-dev
PEER_PACKAGES := libopencv-dev opencv-data libtbb-dev libeigen3-dev libconcurrentqueue-dev
FUZZ_PACKAGES := clang libclang-rt-14-dev

.PHONY: all deps peer-deps fuzz-deps configure build test sanitize tsan tsan-ci tsan-configure fuzz-build fuzz fuzz-ci bench bench-peers demo clean

all: build

deps:
	@./tools/ensure-packages $(PACKAGES)

peer-deps:
	@./tools/ensure-packages $(PEER_PACKAGES)

fuzz-deps: deps
	@./tools/ensure-packages $(FUZZ_PACKAGES)

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

sanitize: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DVL_BENCHMARKS=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over every test (the job manager's lock-free queues above all).
tsan: tsan-configure
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS)

# The part of it that CI runs: the threaded code's test programs (the job
# manager, the platform stand-ins beneath it and the face tracker, whose
# detections cross threads), whose stress tests scale their counts down
# under a sanitizer.
TSAN_CI_TESTS := platform_kernel_tests platform_gpu_tests taskloom_tests taskloom_gpu_tests mien_tests
TSAN_ENV      := TSAN_OPTIONS=allocator_may_return_null=1:halt_on_error=1
empty :=
space := $(empty) $(empty)

tsan-ci: tsan-configure
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_CI_TESTS)
	@cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) \
	  -R '^($(subst $(space),|,$(TSAN_CI_TESTS)))\.'

tsan-configure: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVL_BENCHMARKS=OFF \
	  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
	  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread $(CMAKE_ARGS) >/dev/null

# libFuzzer targets, built by clang in their own tree.
fuzz-build: fuzz-deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVL_FUZZ=ON -DVL_BENCHMARKS=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target recognition_database_fuzz recognition_context_fuzz \
	  vocabulary_database_fuzz recognition_database_seeds grip_model_blob_fuzz grip_model_blob_seeds \
	  gripscan_input_fuzz gripscan_input_seeds target_model_fuzz target_model_seeds target_bind_fuzz \
	  mien_user_fuzz mien_user_seeds image_target_build_fuzz image_target_build_seeds \
	  demo_image_fuzz demo_image_seeds

fuzz: fuzz-build
	@./tools/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-ci: fuzz-build
	@./tools/run-fuzz $(FUZZ_BUILD) $(FUZZ_CI_SECONDS)

bench: build
	@./tools/run-benchmarks $(BUILD)

bench-peers: peer-deps
	@$(MAKE) --no-print-directory bench

# The demo programs, then a short benchmark report (tools/bench-summary),
# built alone: the tests are not needed for it. IMAGE=picture.pgm (or .png)
# hands a picture of your own to the libvizar demo (through the environment,
# so the path is never shell text).
DEMO_TARGETS := vizar_demo grip_demo taskloom_demo gripscan_demo mien_demo \
  vizar_tracker_instance_bench vizar_targets_tracker_bench vizar_targets_detector_bench \
  taskloom_bench gripscan_track_bench mien_track_bench grip_detect_bench
export IMAGE
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@./tools/run-demo $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
