# Entry points for people and CI. `make test` and `make demo` install what they need first.
BUILD_DIR ?= build
# `make check`'s own tree: unoptimised, so that a change rebuilds fast.
CHECK_BUILD_DIR ?= build-check
JOBS ?= $(shell nproc)
# Ninja compiles the objects of every target at once, where make waits for each library.
GENERATOR ?= Ninja
FUZZ_BUILD_DIR ?= build-fuzz
CMAKE_FLAGS ?=
# Seconds each fuzz target runs: `make fuzz` for a real session, `make test` for a short pass.
FUZZ_SECONDS ?= 60
CI_FUZZ_SECONDS ?= 10
# `make package ARCH=arm64` cross-builds the arm64 package (`make cross-test` tests it under
# emulation). Only an ARCH given on the command line counts: one in the environment (left by
# a kernel build, say) may name something else. This machine's own architecture is the default.
ifeq ($(origin ARCH),command line)
CROSS_ARCH := $(filter-out $(shell dpkg --print-architecture),$(ARCH))
endif
# `make package RELEASE=trixie` (or bookworm) builds the native package of another Debian
# release in a root of that release (scripts/package-in-root); this machine's is the default.
ifeq ($(origin RELEASE),command line)
OTHER_RELEASE := $(filter-out $(shell . /etc/os-release && echo $$VERSION_CODENAME),$(RELEASE))
endif

.PHONY: deps build check test distro-test demo install package portable portable-test image \
	image-test cross-test systemd-test clean \
	sanitize asan tsan fuzz-build fuzz bench lint format

deps:
	@bash scripts/deps

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

# The agent and the unit test programs (the benchmarks are built by `make bench`).
build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The inner loop while working: build the unit tests unoptimised (-O0, no debug information:
# the WebSocket client compiles several times faster than optimised) in their own tree, then
# run them alone (no end-to-end tests, no sanitizers, no fuzzing), several at once. The release
# binary the end-to-end tests and benchmarks use is `make build`'s. `make test` before
# committing, `make lint` before resolving an issue.
$(CHECK_BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(CHECK_BUILD_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DORWEN_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null

check: deps $(CHECK_BUILD_DIR)/CMakeCache.txt
	@echo "make check: unoptimised build (-O0) in $(CHECK_BUILD_DIR)/; the release build is make build's"
	cmake --build $(CHECK_BUILD_DIR) -j $(JOBS)
	cd $(CHECK_BUILD_DIR) && ctest -LE e2e -j $(JOBS) --output-on-failure

# The layout check (fast), unit and end-to-end tests (the browser lets the demo panel's page
# really be rendered), the unit tests again under the sanitizers, a short fuzzing pass over
# every target, and one session of this machine's container image (podman); the benchmarks are
# built too. See scripts/test-all. clang-tidy is left to
# `make lint`: over the whole tree it takes longer than CI can spare.
test:
	@bash scripts/deps --browser --image
	$(MAKE) --no-print-directory build
	JOBS=$(JOBS) FUZZ_SECONDS=$(CI_FUZZ_SECONDS) bash scripts/test-all $(BUILD_DIR)

# The release build, its unit tests and the end-to-end suite again in a root of another Debian
# release (DISTRO, Debian 13 by default), made once per machine with debootstrap and kept under
# /var/cache (scripts/distro-test). CI runs it after `make test`. Needs root; minutes.
DISTRO ?= trixie
distro-test:
	JOBS=$(JOBS) bash scripts/distro-test $(DISTRO)

# The house style: clang-format's layout and clang-tidy's checks over every C++ source
# (scripts/lint); `make format` rewrites the layout in place.
lint: deps
	JOBS=$(JOBS) bash scripts/lint

format: deps
	bash scripts/lint fix

# AddressSanitizer + UndefinedBehaviorSanitizer over every unit test program (build-asan/),
# ThreadSanitizer over the threaded ones (build-tsan/).
sanitize: asan tsan

asan: deps
	JOBS=$(JOBS) bash scripts/sanitize asan

tsan: deps
	JOBS=$(JOBS) bash scripts/sanitize tsan

$(FUZZ_BUILD_DIR)/CMakeCache.txt:
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release \
	  -DORWEN_BUILD_FUZZ=ON \
	  -DORWEN_BUILD_TESTS=OFF -DORWEN_BUILD_BENCH=OFF >/dev/null

# Only the fuzz programs (not the agent binary the fuzz tree could also build).
fuzz-build: deps $(FUZZ_BUILD_DIR)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target \
	  $(patsubst fuzz/%.cpp,%,$(wildcard fuzz/*_fuzz.cpp))

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/fuzz $(FUZZ_BUILD_DIR)

# The benchmark programs and the static agent, then the comparison with node_exporter, the
# floors and the static build.
bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	JOBS=$(JOBS) bash scripts/portable $(BUILD_DIR) --no-rpm >/dev/null
	/usr/bin/python3 bench/compare $(BUILD_DIR)

demo: build
	@bash scripts/demo

# /usr/sbin/orwen-agent, /etc/orwen-agent/agent.conf, the systemd unit and the manual page;
# DESTDIR is honoured.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR)

# The Debian packages (the agent and its debug symbols) of this Debian release, built by
# debhelper and written to $(BUILD_DIR) as orwen-agent_<version>-1+deb<N>_<arch>.deb; the
# version is the build tree's, refreshed from git first. See scripts/package. With ARCH=arm64
# they are cross-built, and written beside this machine's own; with RELEASE=<code name> they
# are built for that release in a root of it (root; minutes the first time).
package: deps $(BUILD_DIR)/CMakeCache.txt
	$(if $(CROSS_ARCH),@bash scripts/deps --$(CROSS_ARCH))
	$(if $(OTHER_RELEASE),@bash scripts/deps --portable)
	cmake $(BUILD_DIR) >/dev/null
	$(if $(OTHER_RELEASE),JOBS=$(JOBS) bash scripts/package-in-root $(OTHER_RELEASE) $(BUILD_DIR),\
	  JOBS=$(JOBS) bash scripts/package $(BUILD_DIR) $(if $(CROSS_ARCH),--arch $(CROSS_ARCH)))

# The portable agent (scripts/portable): one static executable for every Linux of an
# architecture, its tarball with an SBOM, an RPM and a .deb (for Ubuntu, Debian 11 and
# derivatives), written beside the Debian packages.
# With ARCH=arm64 they are cross-built.
portable: deps
	@bash scripts/deps --portable $(if $(CROSS_ARCH),--$(CROSS_ARCH))
	JOBS=$(JOBS) bash scripts/portable $(BUILD_DIR) $(if $(CROSS_ARCH),--arch $(CROSS_ARCH))

# The container image from scratch (scripts/image): the portable agent, the CA bundle, its user.
# Both architectures and their index; with ARCH=arm64 (or amd64) that architecture's archive only.
# Root (buildah); minutes, most of them the portable builds.
IMAGE_ARCHS := $(if $(filter command line,$(origin ARCH)),$(ARCH),amd64 arm64)
image:
	@bash scripts/deps --portable --image $(if $(filter arm64,$(IMAGE_ARCHS)),--arm64)
	$(foreach a,$(IMAGE_ARCHS),$(MAKE) --no-print-directory portable ARCH=$(a) &&) true
	bash scripts/image $(BUILD_DIR) $(IMAGE_ARCHS)

# The image proved under rootful podman (tests/image): its session with the test panel as the
# README's recipe and as the DaemonSet's pod run it, the arm64 agent under qemu-user, the index
# and a second build's digest. Root; minutes.
image-test: image
	/usr/bin/python3 tests/image/test_image.py $(BUILD_DIR)

# The portable agents of both architectures proved where they must run: empty roots, an older
# Debian, arm64 under qemu-user; their packages and a reproducible build; then the whole
# end-to-end suite against the static agent. Root; minutes.
portable-test:
	$(MAKE) --no-print-directory portable
	$(MAKE) --no-print-directory portable ARCH=arm64
	/usr/bin/python3 tests/portable/test_portable.py $(BUILD_DIR)
	/usr/bin/python3 tests/portable/test_rpm.py $(BUILD_DIR)
	/usr/bin/python3 tests/portable/test_deb.py $(BUILD_DIR)
	bash scripts/portable-e2e $(BUILD_DIR)

# The arm64 package, then its agent under qemu-user: -version, a start-up error and a session
# with the test panel on loopback (tests/cross). Not part of `make test`: the cross build
# takes minutes that CI cannot spare.
cross-test:
	$(MAKE) --no-print-directory package ARCH=arm64
	/usr/bin/python3 tests/cross/test_arm64.py $(BUILD_DIR)

# The packages and their unit under a real systemd, in Debian containers booted with
# systemd-nspawn (trees cached under /tmp) against a test panel on 127.0.0.1: the native
# packages of Debian 12 and 13 (the other release's built in a root of its own) each on its
# release, and the static .deb on Debian 11 (systemd 247) and 13. Needs root; minutes.
THIS_RELEASE := $(shell . /etc/os-release 2>/dev/null && echo $$VERSION_CODENAME)
SYSTEMD_OTHER_RELEASE := $(if $(filter bookworm,$(THIS_RELEASE)),trixie,bookworm)
systemd-test: package
	@bash scripts/deps --systemd
	$(MAKE) --no-print-directory package RELEASE=$(SYSTEMD_OTHER_RELEASE)
	$(MAKE) --no-print-directory portable
	/usr/bin/python3 tests/e2e/systemd/test_service.py $(BUILD_DIR) --release $(THIS_RELEASE)
	/usr/bin/python3 tests/e2e/systemd/test_service.py $(BUILD_DIR) --release $(SYSTEMD_OTHER_RELEASE)
	/usr/bin/python3 tests/e2e/systemd/test_service.py $(BUILD_DIR) --release bullseye --static
	/usr/bin/python3 tests/e2e/systemd/test_service.py $(BUILD_DIR) --release trixie --static

clean:
	rm -rf $(BUILD_DIR) $(CHECK_BUILD_DIR) build-asan build-tsan $(FUZZ_BUILD_DIR)
