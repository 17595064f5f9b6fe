# The README's commands. `make test` is what CI runs.
JOBS ?= $(shell nproc)
PYTEST = /usr/bin/python3 -m pytest

.PHONY: deps build-asan build-release test unit e2e demo bench clean

deps:
	bash scripts/install-deps.sh

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

build-release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# Unit tests and end-to-end tests, all against the sanitizer build.
test: build-asan
	cd build/asan && ctest -j $(JOBS) --output-on-failure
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

clean:
	rm -rf build
