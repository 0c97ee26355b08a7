# QelTrace: the one entry point for setting up, building, testing and rendering.

JOBS     ?= $(shell nproc)
BUILD    ?= build
SANITIZE ?= build-sanitize
TSAN     ?= build-tsan
FUZZ     ?= build-fuzz
FUZZ_SECONDS ?= 20
CMAKE_FLAGS ?=

.PHONY: all deps deps-render build program test test-sanitize test-tsan fuzz render bench clean

all: build

# Everything: the program's build, the tests, benchmarks, fuzzers and lint.
deps:
	@./scripts/install-deps

# Only what building the program and rendering need.
deps-render:
	@./scripts/install-deps --render

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

# Configured again each time: a build folder first set up by `make render`,
# before the test tools were installed, then gains its test suites.
build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The program alone, without the test suites and benchmarks.
program: deps-render $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target qeltrace

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

$(SANITIZE)/build.ninja:
	cmake -S . -B $(SANITIZE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE=ON $(CMAKE_FLAGS)

test-sanitize: deps $(SANITIZE)/build.ninja
	cmake --build $(SANITIZE) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(SANITIZE) -L unit -j $(JOBS) --output-on-failure
	$(MAKE) fuzz

# Data races: the program built with ThreadSanitizer renders the scenes on
# eight threads, cancels and continues a render and renders an animation;
# any report fails.
$(TSAN)/build.ninja:
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_TSAN=ON $(CMAKE_FLAGS)

test-tsan: deps $(TSAN)/build.ninja
	cmake --build $(TSAN) -j $(JOBS) --target qeltrace
	./scripts/run-tsan $(TSAN)/qeltrace

# The readers of outside data under libFuzzer (clang), each for FUZZ_SECONDS.
$(FUZZ)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_FUZZ=ON $(CMAKE_FLAGS)

fuzz: deps $(FUZZ)/build.ninja
	cmake --build $(FUZZ) -j $(JOBS)
	./scripts/run-fuzzers $(FUZZ) $(FUZZ_SECONDS)

# Renders the demo scene into $(BUILD)/demo.png at 640 x 480, anti-aliased
# (adaptive supersampling where neighbouring pixels differ by more than 0.3).
DEMO_SCENE ?= demo/demo.qel
DEMO_IMAGE ?= $(BUILD)/demo.png
DEMO_SIZE  ?= +W640 +H480
DEMO_FLAGS ?= +A0.3 +AM2

render: program
	$(BUILD)/qeltrace +I$(DEMO_SCENE) $(DEMO_SIZE) $(DEMO_FLAGS) +FN +O$(DEMO_IMAGE)
	@echo "qeltrace: rendered $(DEMO_SCENE) to $(DEMO_IMAGE)"

bench: build
	@found=0; for b in $(BUILD)/bench/*_bench; do \
		[ -x "$$b" ] || continue; found=1; \
		echo "== $$b"; "$$b" || exit 1; \
	done; [ $$found -eq 1 ] || echo "qeltrace: no benchmarks built."

clean:
	rm -rf $(BUILD) $(SANITIZE) $(TSAN) $(FUZZ)
