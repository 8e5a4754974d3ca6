# Two entry points for a new user: `make demo` and `make test`. Both install what is missing,
# configure and build as needed.
BUILD ?= build
JOBS ?= $(shell nproc)
# Extra cmake options for a new build directory, e.g. CMAKE_OPTIONS=-DZAN_SANITIZE=ON.
CMAKE_OPTIONS ?=

.PHONY: setup configure build demo test stress clean

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/m32.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		$(CMAKE_OPTIONS)

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target zan-sim QLX4470Ce50
	$(BUILD)/tools/zan-sim demo

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The seed sweep: SEEDS seeds of the stress scenario from SEED_FROM on, over JOBS processes.
SEEDS ?= 1000
SEED_FROM ?= 1
stress: configure
	cmake --build $(BUILD) -j $(JOBS) --target zan_stress QLX4470Ce50
	bash scripts/stress.sh $(BUILD) $(SEEDS) $(SEED_FROM) $(JOBS)

clean:
	rm -rf $(BUILD)
