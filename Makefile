# Two entry points: `make run` runs Quarlo on the bundled example,
# `make test` runs every test in a normal build and a sanitizer build.

BUILD       ?= build
SAN_BUILD   ?= build-san
FUZZ_SECONDS ?= 60
GENERATOR   := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all setup build san run test test-normal test-san fuzz bench clean install uninstall

all: build

# Installs what the machine lacks (apt-get only when something is missing).
setup:
	@bash tools/setup.sh

build: setup
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

san: setup
	CC=clang CXX=clang++ cmake -S . -B $(SAN_BUILD) $(GENERATOR) \
	  -DCMAKE_BUILD_TYPE=Debug -DQUARLO_SANITIZE=ON -DQUARLO_FUZZ=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)

run: build
	bash examples/run.sh $(BUILD)

test-normal: build
	cd $(BUILD) && ctest --output-on-failure --timeout 300 -j $(JOBS)

test-san: san
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure --timeout 300 -j $(JOBS)

fuzz: san
	bash fuzz/run.sh $(SAN_BUILD) $(FUZZ_SECONDS)

test: test-normal test-san fuzz

bench: build
	@bash tools/setup.sh --bench
	bash bench/run.sh $(BUILD)

# `make install` (PREFIX and DESTDIR as usual) builds only when the programs
# are missing, so that `sudo make install` after `make build` leaves the
# build directory alone.
PREFIX  ?= /usr/local
BINDIR  := $(DESTDIR)$(PREFIX)/bin
MAN1DIR := $(DESTDIR)$(PREFIX)/share/man/man1

install:
	@test -x $(BUILD)/quarlo -a -x $(BUILD)/qmsg || $(MAKE) build
	install -d $(BINDIR) $(MAN1DIR)
	install -m 755 $(BUILD)/quarlo $(BUILD)/qmsg $(BINDIR)/
	install -m 644 man/quarlo.1 man/qmsg.1 $(MAN1DIR)/

uninstall:
	rm -f $(BINDIR)/quarlo $(BINDIR)/qmsg $(MAN1DIR)/quarlo.1 $(MAN1DIR)/qmsg.1

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
