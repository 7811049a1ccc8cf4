# The two set-up commands: `make run` and `make test`. Both install what is missing first.
.PHONY: run test demo bench fuzz deps-build deps-test deps-bench

JOBS ?= 2

deps-build:
	@scripts/deps.sh build
deps-test:
	@scripts/deps.sh test
deps-bench:
	@scripts/deps.sh bench

# Builds the optimised service and runs it in the foreground (ARGS="-dev" to allow the local
# development origin).
run: deps-build
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	exec ./build/release/src/main/oskel-cindermoor $(ARGS)

# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
test: deps-test
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug

# The release service with -dev on a private pcscd holding a virtual sample card, reachable on
# 127.0.0.1:47613 without a card reader; Ctrl-C stops all (tests/bench/README.md).
demo: deps-test
	cmake --preset release
	cmake --build --preset release --target oskel-cindermoor -j $(JOBS)
	exec python3 tests/bench/world.py demo ./build/release/src/main/oskel-cindermoor -dev
