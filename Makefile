# The README's commands. `make test` is what CI runs.
JOBS ?= $(shell nproc)
PYTEST = /usr/bin/python3 -m pytest

.PHONY: deps build-asan build-release build-fuzz fuzz test unit e2e demo bench clean install deb

deps:
	bash scripts/install-deps.sh

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

build-release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The libFuzzer targets (clang, ASan + UBSan) over the parsers' sources.
build-fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS, one after the other.
FUZZ_SECONDS ?= 60
fuzz: build-fuzz
	bash fuzz/run.sh $(FUZZ_SECONDS)

# Unit tests and end-to-end tests, all against the sanitizer build, and a few
# seconds of each fuzz target: one that no longer builds or crashes at once
# fails here.
FUZZ_SMOKE_SECONDS ?= 6
test: build-asan build-fuzz
	cd build/asan && ctest -j $(JOBS) --output-on-failure
	bash fuzz/run.sh $(FUZZ_SMOKE_SECONDS)
	QUORIN_BIN=$(CURDIR)/build/asan/quorin ONEBOX_BIN=$(CURDIR)/build/asan/onebox/velmora-onebox \
	  $(PYTEST) tests/e2e tests/layering -q

demo: build-release
	bash scripts/demo.sh build/release/quorin build/release/onebox/velmora-onebox

bench: build-release
	bash bench/startup/run.sh build/release/quorin
	cmake --build --preset release --target review_bench
	bash bench/review/run.sh build/release/bench/review_bench
	python3 bench/cluster/backup_10k.py build/release/quorin build/release/onebox/velmora-onebox
	python3 bench/review/git_diff_vs_arcanist.py build/release/quorin build/release/onebox/velmora-onebox

# quorin, velmora-onebox, completion scripts and quorin.1 under $(DESTDIR)$(PREFIX).
PREFIX ?= /usr/local
install: build-release
	DESTDIR=$(DESTDIR) cmake --install build/release --prefix $(PREFIX) --strip

# build/release/quorin_<version>_<arch>.deb, for `apt-get install ./quorin_*.deb`.
deb: build-release
	cd build/release && cpack -G DEB

clean:
	rm -rf build
