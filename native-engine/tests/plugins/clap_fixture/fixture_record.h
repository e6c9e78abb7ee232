/* What the test plug-in was told to do and what it saw: a test reads and sets it through
 * orvalune_fixture_record() in the loaded library. Plain C, shared by the plug-in and the tests,
 * independent of the host's own declarations of the plug-in interface. */
#ifndef ORVALUNE_FIXTURE_RECORD_H
#define ORVALUNE_FIXTURE_RECORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FIXTURE_MAX_EVENTS 2048
#define FIXTURE_MAX_PORTS 8

struct fixture_event {
  uint16_t type;
  uint32_t time;
  int32_t note_id;
  int16_t port_index, channel, key;
  uint32_t param_id;
  double value; /* velocity of a note, value of a parameter change */
};

struct fixture_record {
  /* knobs, set by the test before the call they affect */
  int create_answers_null;
  int init_answers_false, activate_answers_false;
  int no_init, no_activate, no_destroy;
  int start_refusals;         /* start_processing answers false this many times */
  int no_params, no_state, no_state_load, no_gui;
  int state_save_empty, state_save_fails, state_load_fails;
  int gui_width, gui_height;  /* -1: get_size writes nothing */
  int nan_blocks;             /* this many blocks come out as NaN, counting down over every instance */
  int gui_resize_width, gui_resize_height; /* asked of the host once embedded; 0: nothing asked */
  int ports_get_fails;        /* "clap.audio-ports" counts ports it will not describe */
  uint32_t ports_channels;    /* the channels each declared port reports; 0: the class's own */
  float gain_adds;            /* the gain adds this to every sample: a sound of its own, as generators make */

  /* entry and life-cycle calls */
  int entry_inits, entry_deinits;
  int created, inits, destroyed, activations, deactivations;
  double activated_rate;
  uint32_t activated_min_frames, activated_max_frames;
  int start_calls, stop_calls, process_calls;

  /* the host's thread check as asked from inside each call (1 true, 0 false, -1 not asked) */
  int main_in_init, audio_in_init, main_in_start, audio_in_start, main_in_process, audio_in_process, main_in_stop,
      audio_in_stop;
  int other_host_extension_is_null;

  /* the last processed block */
  int64_t steady_time;
  uint32_t frames, audio_inputs_count, audio_outputs_count, input_channels;
  uint32_t input_port_channels[FIXTURE_MAX_PORTS], output_port_channels[FIXTURE_MAX_PORTS];
  int short_ports;            /* blocks that gave fewer ports or channels than declared */
  float first_input_left, first_input_right;
  uint32_t event_count;
  struct fixture_event events[FIXTURE_MAX_EVENTS];

  /* state */
  int64_t first_read; /* the answer of the first read of the last load, -2 before one */
  uint64_t loaded_bytes;

  /* editor */
  int gui_creates, gui_destroys, gui_shows;
  unsigned long gui_parent, gui_window;
  char gui_api[16];
  int gui_fd_registered, gui_timer_registered; /* the host's answers, -1 before asked */
  int gui_fd_calls, gui_timer_calls;
  int gui_embedded, gui_drawn;
  int gui_resize_answer;      /* the host's answer to the resize request, -1 before asked */
};

struct fixture_record* orvalune_fixture_record(void);
/* Back to defaults: no knobs set, 640 x 480 editor, counters at zero. */
void orvalune_fixture_reset(void);
/* The last created plug-in's host's thread check, asked from the calling thread. */
int orvalune_fixture_ask_main_thread(void);
int orvalune_fixture_ask_audio_thread(void);

#ifdef __cplusplus
}
#endif

#endif
