# The two set-up commands: `make run` and `make test`. Both install what is missing first.
.PHONY: run test demo bench fuzz deb deps-build deps-test deps-demo deps-bench

JOBS ?= 2

deps-build:
	@scripts/deps.sh build
deps-test:
	@scripts/deps.sh test
deps-demo:
	@scripts/deps.sh demo
deps-bench:
	@scripts/deps.sh bench

# Builds the optimised service and runs it in the foreground (ARGS="-dev" to allow the local
# development origin); scripts/run.sh says where it listens, refuses a taken port, and takes
# Ctrl-C or SIGTERM as a normal stop.
run: deps-build
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	exec scripts/run.sh ./build/release/src/main/oskel-cindermoor $(ARGS)

# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test (the release
# services too, with and without the PIN dialog: the memcheck test runs one under valgrind, the
# memory tests scan what the optimised builds keep); then runs each fuzz target for 20
# seconds and the concurrency tests under ThreadSanitizer (tsan_targets: the programs of the tests
# labelled "concurrency", gathered by cmake/OskelTests.cmake).
test: deps-test
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	cmake --preset dialog
	cmake --build --preset dialog --target oskel-cindermoor -j $(JOBS)
	cmake --preset release
	cmake --build --preset release --target oskel-cindermoor -j $(JOBS)
	cmake --preset release -B build/release-dialog -DOSKEL_PIN_DIALOG=ON
	cmake --build build/release-dialog --target oskel-cindermoor -j $(JOBS)
	ctest --preset debug
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=20
	cmake --preset tsan
	cmake --build --preset tsan --target tsan_targets -j $(JOBS)
	ctest --preset tsan

# Builds the libFuzzer targets (fuzz/) and runs each for FUZZ_SECONDS on its seed corpus; a
# finding fails the run and leaves its reproducer in build/fuzz/fuzz/artifacts/.
FUZZ_SECONDS ?= 600
fuzz: deps-test
	cmake --preset fuzz
	cmake --build --preset fuzz --target fuzzers -j $(JOBS)
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

# The optimised service with the PIN dialog and -dev on a private pcscd holding a virtual sample
# card, reachable on 127.0.0.1:47613 without a card reader, and the demo page (web/demo) on
# http://localhost:3000; the PIN dialog is the desktop's, or pinentry-curses in this terminal.
# Ctrl-C stops all (tests/world/README.md).
demo: deps-demo
	cmake --preset release -B build/demo -DOSKEL_PIN_DIALOG=ON
	cmake --build build/demo --target oskel-cindermoor -j $(JOBS)
	exec python3 tests/world/world.py demo --page ./build/demo/src/main/oskel-cindermoor -dev

# The Debian packages (cmake/packaging.cmake) of the optimised builds, both in build/deb:
# oskel-cindermoor, the build with the PIN dialog (the package a desktop installs:
# `sudo apt install ./build/deb/oskel-cindermoor_*.deb`), and oskel-cindermoor-read-only, the
# build without it. ORIGIN=https://... is the one web origin both answer; the builds keep the
# origin they were last given (https://oskel.mesk at first).
ORIGIN ?=
deb_origin = $(if $(ORIGIN),-DOSKEL_PRODUCTION_ORIGIN=$(ORIGIN))
deb: deps-build
	cmake --preset release $(deb_origin)
	cmake --build --preset release -j $(JOBS)
	cmake --preset release -B build/release-dialog -DOSKEL_PIN_DIALOG=ON $(deb_origin)
	cmake --build build/release-dialog -j $(JOBS)
	cd build/release && cpack -G DEB -B ../deb
	cd build/release-dialog && cpack -G DEB -B ../deb

# The benchmarks on the optimised build, each figure printed next to its target (bench/README.md).
bench: deps-bench
	cmake --preset bench -DOSKEL_SANITIZE=
	cmake --build --preset bench -j $(JOBS)
	python3 bench/run.py build/bench
