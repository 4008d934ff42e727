// Rigid-body model of the small 2-cell camera quadcopter that pilot flies in
// the simulator: four motors with the mixer's geometry and turning
// directions, first-order motor lag, drag, gravity, ground contact, wind and
// gusts, and a "held by hand" mode that drives the attitude directly.
//
// Frames as in pilot: body x forward, y right, z down; earth north-east-down
// with z down, so altitude is -pos.z. Angles in the public records are
// degrees, rates rad/s, lengths metres.
#pragma once

namespace sim {

constexpr double kGravity = 9.80665;
constexpr int kMotors = 4;

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

struct Quat {
    double w = 1, x = 0, y = 0, z = 0;
};

// One motor slot of the frame: same table as pilot's mixer group 0.
struct MotorSlot {
    double angle_deg;  // direction of the arm from the nose, clockwise seen from above
    double dir;        // turning direction: +1 gives clockwise (positive) yaw torque
    int channel;       // output channel (index in the motor frame)
};

extern const MotorSlot kFrame[kMotors];

struct PhysicsParams {
    double mass = 0.21;    // kg
    double arm_x = 0.055;  // fore/aft distance of every motor from the centre of mass, m
    double inertia[3] = {2.4e-4, 2.4e-4, 4.2e-4};  // kg m^2
    double thrust_max = 0.0;  // N per motor at output 1 and the reference voltage (0: hover at 0.5)
    double volt_ref = 7.8;    // pack voltage at which thrust_max holds
    double motor_tau = 0.025;                  // s, first-order lag of each motor
    double yaw_per_thrust = 0.012;             // m: reaction torque per newton of thrust
    double drag_lin[3] = {0.06, 0.06, 0.10};   // N/(m/s), body axes
    double drag_quad[3] = {0.02, 0.02, 0.04};  // N/(m/s)^2
    double rot_damping = 2.0e-4;               // N m/(rad/s)
    double ground_friction = 0.6;              // Coulomb coefficient on the ground
    double batt_internal = 0.5;                // V of sag at full load on all motors
    double hold_rate_dps = 60.0;               // slew rate of the hand holding the vehicle
};

struct PhysicsState {
    double t = 0;                          // s
    Vec3 pos;                              // m, NED (z down; the ground is z = 0)
    Vec3 vel;                              // m/s, NED
    Quat q;                                // body to earth
    Vec3 omega;                            // body rates, rad/s
    double motor[kMotors] = {0, 0, 0, 0};  // lagged output of each slot, 0..1
    Vec3 accel;                            // NED acceleration of the last step, m/s^2
    Vec3 specific_force;                   // what an accelerometer in the body frame reads, m/s^2
    bool on_ground = true;
    // Battery: open-circuit voltage and the voltage under load.
    double batt_open = 8.0;
    double batt_volts = 8.0;
    // Held by hand: target Euler angles (deg) and the current held Euler angles.
    bool held = false;
    double hold_target[3] = {0, 0, 0};
    double hold_euler[3] = {0, 0, 0};
    // Carried by hand: a straight line to the target (NED) at the speed.
    bool carrying = false;
    Vec3 carry_target;
    double carry_speed = 0;
    // On the test stand: the position is pinned, the attitude turns freely
    // under the motors' torques.
    bool stand = false;
    Vec3 stand_pos;
};

struct Environment {
    Vec3 wind;  // m/s, NED, air velocity over the ground
    Vec3 push;  // m/s^2, NED: an outside acceleration (a bump)
};

// Thrust per motor at output 1 for the given parameters (hover at 0.5 when
// thrust_max is 0).
double physics_thrust_max(const PhysicsParams &p);
// Output that hovers the vehicle at the given pack voltage.
double physics_hover_output(const PhysicsParams &p, double volts);

void physics_init(PhysicsState *s, const PhysicsParams &p);
// Advances the state by dt with the commanded outputs indexed by output channel.
void physics_step(PhysicsState *s, const PhysicsParams &p, const Environment &env,
                  const double cmd_by_channel[kMotors], double dt);

// Holding by hand: the vehicle is kept where it is and turned toward the
// given attitude (degrees) at the hand's slew rate; release lets it go.
void physics_hold(PhysicsState *s, double roll, double pitch, double yaw);
void physics_release(PhysicsState *s);

// Test stand: pins the vehicle where it is (lifted off the ground contact)
// and leaves the attitude to the motors; off lets it go.
void physics_stand(PhysicsState *s, bool on);
// Carrying by hand (holds the vehicle first, keeping its attitude): moves it
// by (north, east, up) metres in a straight line at `speed` m/s, speeding up
// and slowing down at kCarryAccel, never below the ground. A new carry or a
// release ends the one under way.
constexpr double kCarryAccel = 2.0;  // m/s^2
void physics_carry(PhysicsState *s, double north, double east, double up, double speed);

// Helpers on the state.
void quat_to_euler_deg(const Quat &q, double *roll, double *pitch, double *yaw);
Quat euler_deg_to_quat(double roll, double pitch, double yaw);
Vec3 rotate_to_body(const Quat &q, const Vec3 &v_earth);
Vec3 rotate_to_earth(const Quat &q, const Vec3 &v_body);

// Torque (body frame, N m) of the motors' thrust and reaction if each slot
// ran at the given output (by channel), at the state's battery voltage.
Vec3 physics_motor_torque(const PhysicsParams &p, const PhysicsState &s,
                          const double out_by_channel[kMotors]);

// Mixer of pilot's group 0, by output channel, for tests and tools:
// out[channel] = thrust + roll * -sin(a) + pitch * cos(a) + yaw * dir.
void physics_mix(double roll, double pitch, double yaw, double thrust,
                 double out_by_channel[kMotors]);

}  // namespace sim
