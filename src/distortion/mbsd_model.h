// The auditory model of the modified Bark spectral distortion: power
// spectra, level normalisation, 18 critical bands, spreading, loudness in
// phon and sone for bands 3 to 17, the noise-masking threshold and the
// measure. Pure functions over the caller's arrays, but for the tables that
// init_spread_func and init_thresh build once per run.
#pragma once

// Critical-band edges in Hz: band i holds BARK[i] <= f < BARK[i+1].
extern const int BARK[19];
// Loudness levels (phon) naming the rows of eqlcon.
extern const double phons[13];
// Band level in dB at which band c + 3 has loudness phons[r].
extern const double eqlcon[13][15];

// Centre of the spreading function, indexed -17 to 17; set by init_spread_func.
extern double *S;
// Absolute hearing threshold per band (dB); set by init_thresh.
extern double *ABS_TH;
// The frequency grid (Hz) that the program works on.
extern double *FREQ;

int spec_to_pwr(int num, const float *src, const float *src_im, int src_type, double *dest);
double frame_pwr(int num, const double *pwr_spec, double df);
double *init_freqs(int num, double fmax);
double *init_spread_func();
double *init_thresh(int num, const double *freqs);
void normalize(int num, double *pwr_spec, double mean_pwr, double factor);
int check_frame(double pwr1, double pwr2, double XTHRESH, double YTHRESH);
void bk_frq(int num, const double *freqs, const double *pwr_spec, double *bk_spec);
void spread(const double *bk_spec, double *spread_spec);
void dbtophon(const double *spread_spec, double *phon_spec);
void phontoson(const double *phon_spec, double *sone_spec);
double measure(const double *orig, const double *dist, const double *noise);
double sfm(int num, const double *pwr_spec);
void thresh2(double alpha, const double *spread_spec, double *noise_thr);
